/*
 * Tests the command line at two levels. Options that end the program are run in a real core
 * process, where exit status and exact standard output are compared. Options that yield settings
 * go through parse(), which calls velk_parse_options inside the test process and hands back the
 * resulting velk_options. The rejected transport calls the parser directly, because parse()
 * expects success and would hide the error value.
 */
#include "velk/core/options.h"

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace {

// Compared byte for byte with the core's output, so any change to the usage text has to be made
// here too. Only the program path and the default STUN host are filled in at run time.
std::string expected_usage(const std::string& program) {
  return "Velk Core v0.2.1\n"
         "\n"
         "  Usage: " + program + " [options]\n"
         "    -b don't broadcast own uid over local discovery\n"
         "    -l don't listen to local discovery broadcasts\n"
         "\n"
         "    -s start accepting incoming connections (\"server\" mode)\n"
         "    -p <port> listen for incoming connections at this TCP port; 0 lets\n"
         "       the OS choose (printed as \"Node port <n>\", and in host.get)\n"
         "    -P when the -p port is taken, listen at a free one instead of ending\n"
         "    -o don't accept incoming connections: no TCP listen socket (-s turns it back on)\n"
         "    -r connect to a relay server, for accepting incoming connections via the relay.\n"
         "    -n no outside services: no relay client, no ICE/STUN (local test kernels;\n"
         "       peers are reached at the transports their contacts carry)\n"
         "    -g bind api to 0.0.0.0\n"
         "    -Q approve every app at login, no quarantine (throwaway test/dev\n"
         "       kernels only, never a core holding real identities)\n"
         "\n"
         "    -a <port> start \"App TCP\" interface server at port (legacy)\n"
         "    -t <transport> app transport: tcp:<port>, unix:<path>, or stdio\n"
         "                   (can be specified multiple times for multiple transports)\n"
         "                   Examples: -t tcp:9094 -t unix:/tmp/velk.sock\n"
         "\n"
         "    -d <port> initialize DHT on specified UDP port (0 = random)\n"
         "    -B <host:port> bootstrap DHT from specified node\n"
         "    -S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)\n"
         "    -T <host:port> use this STUN server for ICE (default: " + velk_default_stun_host() + ":3478)\n"
         "\n"
         "    Direct client connection:\n"
         "    -c <ip_addr> open a direct client connection to this IP addr\n"
         "    -C <port> use specified TCP destination port when connecting as direct client\n"
         "    -R <alias> The remote party's alias name (in local contact DB)\n";
}

struct option_error {
  // Holds the options without the program name. It must not be empty, since the failure messages
  // read args[0].
  std::vector<std::string> args;
  std::string out;  // exact standard output
  // Whether standard error must hold something. Its wording is not compared, only whether it is
  // empty.
  bool getopt_complains;
};

// -h and each option error end the program with status 1 before any service
// starts, so nothing else is printed and no file is written. The option
// table gives -h the usage and status 1 like any option it does not take.
TEST(CommandLine, HelpAndOptionErrorsPrintTheirLineAndExit1) {
  const std::string usage = expected_usage(velk_test::core_binary());
  // Options take effect from left to right, so -b prints its line before -h prints the usage. An
  // unknown option and a missing value give the usage plus a complaint on standard error, while a
  // malformed value gets one line of its own and no usage.
  const option_error cases[] = {
      {{"-h"}, usage, false},
      {{"-b", "-h"}, "Nearby broadcast disabled\n" + usage, false},
      {{"-x"}, usage, true},
      {{"-p"}, usage, true},
      {{"-B", "127.0.0.1"}, "Invalid bootstrap format, expected host:port\n", false},
      {{"-T", "stun.invalid"}, "Invalid -T format, expected host:port\n", false},
      {{"-c", "10.1.2"}, "Invalid IP address format\n", false},
  };
  for (const option_error& c : cases) {
    // A new directory for each case, so a velk.conf left by one run cannot fail the next.
    velk_test::temp_dir dir;
    velk_test::core_process core(c.args, dir.path());
    EXPECT_EQ(core.wait_exit(), 1) << c.args[0];
    EXPECT_EQ(core.out(), c.out) << c.args[0];
    EXPECT_EQ(!core.err().empty(), c.getopt_complains) << c.args[0] << ": " << core.err();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "velk.conf")) << c.args[0];
  }
}

// Takes the strings by value because argv points into their buffers, which must be writable and
// stay alive during the call. A failed parse is recorded and default options are returned, so the
// calling test carries on.
velk_options parse(std::vector<std::string> args, const velk_transport_check& check = {}) {
  std::vector<char*> argv;
  std::string program = "velk-core";
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The count leaves out the closing null pointer: {"-n", "-r"} makes four entries and a count of
  // 3.
  auto parsed = velk_parse_options(static_cast<int>(argv.size() - 1), argv.data(), check);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : velk_options{};
}

TEST(CommandLine, DefaultsAndOrderOfOptions) {
  // Capturing has to begin before parse(), since the notice is printed during parsing.
  testing::internal::CaptureStdout();
  velk_options defaults = parse({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using default parameters. Start with -h for options.\n");
  EXPECT_TRUE(defaults.accept_incoming && defaults.nearby_listen && defaults.broadcast && defaults.relay_client &&
              defaults.ice && defaults.app_server);
  EXPECT_FALSE(defaults.transport_mode());
  EXPECT_EQ(defaults.legacy_app_port, 9094);
  EXPECT_FALSE(defaults.dht);

  // The later option wins, but -r restores only the relay client: after -n, ICE stays off.
  velk_options n_then_r = parse({"-n", "-r"});
  EXPECT_TRUE(n_then_r.relay_client);
  EXPECT_FALSE(n_then_r.ice);
  velk_options r_then_n = parse({"-r", "-n"});
  EXPECT_FALSE(r_then_n.relay_client || r_then_n.ice);
  EXPECT_TRUE(r_then_n.no_outside_services);
  EXPECT_FALSE(parse({"-o"}).accept_incoming);
  EXPECT_TRUE(parse({"-o", "-s"}).accept_incoming);
  // Giving a port does not undo -o; of these options only a later -s does.
  EXPECT_FALSE(parse({"-s", "-o", "-p", "0"}).accept_incoming);

  // -a and -t choose between two app interfaces, and the last one given decides.
  velk_options legacy_last = parse({"-t", "tcp:9094", "-a", "9095"});
  EXPECT_FALSE(legacy_last.transport_mode());
  EXPECT_EQ(legacy_last.legacy_app_port, 9095);
  velk_options transport_last = parse({"-a", "9095", "-t", "tcp:9094"});
  EXPECT_TRUE(transport_last.transport_mode());
  EXPECT_EQ(transport_last.transports, (std::vector<std::string>{"tcp:9094"}));
}

TEST(CommandLine, NumbersKeepTheirLow16BitsAndPortZeroMeansAnyPort) {
  // 65537 - 65536 leaves port 1, and 70000 becomes 4464. The trailing operand does not make
  // parsing fail.
  velk_options big = parse({"-p", "65537", "-d", "70000", "ignored-operand"});
  EXPECT_EQ(big.listen_port, 1);
  EXPECT_FALSE(big.listen_any_port);
  EXPECT_EQ(big.dht_port, 70000 % 65536);
  // Port 0 sets listen_any_port alone; falling back from a taken port is a separate flag that
  // needs -P.
  velk_options any = parse({"-p", "0"});
  EXPECT_TRUE(any.listen_any_port);
  EXPECT_FALSE(any.listen_or_free);
  EXPECT_TRUE(parse({"-p", "38001", "-P"}).listen_or_free);
  velk_options boot = parse({"-B", "127.0.0.1:0", "-T", "127.0.0.1:3479"});
  EXPECT_EQ(boot.dht_bootstrap_host, "127.0.0.1");
  EXPECT_EQ(boot.dht_bootstrap_port, 0);
  EXPECT_EQ(boot.ice_stun_port, 3479);
}

TEST(CommandLine, RejectedTransportEndsWithStatus1) {
  std::vector<std::string> seen;
  std::string program = "velk-core", t = "-t", good = "unix:/tmp/a", bad = "bogus";
  char* argv[] = {program.data(), t.data(), good.data(), t.data(), bad.data(), nullptr};
  // A nonzero result from the check rejects the transport, and the parser returns status 1 as its
  // error instead of ending the process.
  auto parsed = velk_parse_options(5, argv, [&](const std::string& spec) {
    seen.push_back(spec);
    return spec == "bogus" ? -1 : 0;
  });
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), 1);
  // The check was called once for each -t, in command-line order, including the one it accepted.
  EXPECT_EQ(seen, (std::vector<std::string>{"unix:/tmp/a", "bogus"}));
}

}  // namespace
