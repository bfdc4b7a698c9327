/*
 * Turns the command line into a velk_options value and prints the usage text. velk_parse_options
 * starts from the defaults of that type and lets getopt hand it one option at a time, each case
 * writing its fields into a local copy. The copy is returned only when the whole line was
 * accepted; a malformed value, a refused transport or a request for help ends parsing at once with
 * error 1. Options are applied in the order given, so where two of them write the same field the
 * later one wins.
 */
#include "velk/core/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velk_endpoints.h"

namespace {

// Base-10; a larger value keeps its low 16 bits.
uint16_t parse_port(const char* text) {
  // strtol stops at the first character that is not part of the number and gives 0 when there is
  // none, so "9094" is 9094 and 65537 becomes 1.
  return static_cast<uint16_t>(strtol(text, nullptr, 10));
}

// Splits "host:port" at its last colon; false without a colon.
bool split_host_port(const char* text, std::string* host, uint16_t* port) {
  // The last colon is the one that counts, so a host part may hold colons itself: "a:b:80" gives
  // host "a:b" and port 80.
  const char* colon = strrchr(text, ':');
  if (colon == nullptr) return false;
  host->assign(text, colon);
  *port = parse_port(colon + 1);
  return true;
}

}  // namespace

// Cuts the built-in server setting at its last colon. Without a colon rfind returns npos, and
// substr then keeps the whole string.
std::string velk_default_stun_host() {
  std::string endpoint = VELK_STUN_SERVER;
  return endpoint.substr(0, endpoint.rfind(':'));
}

void velk_print_usage(const char* program) {
  // The two %s take the program name and the default STUN host, in that order; a new placeholder
  // in the text needs its argument at the matching place.
  printf("Velk Core v0.2.1\n"
         "\n"
         "  Usage: %s [options]\n"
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
         "    -T <host:port> use this STUN server for ICE (default: %s:3478)\n"
         "\n"
         "    Direct client connection:\n"
         "    -c <ip_addr> open a direct client connection to this IP addr\n"
         "    -C <port> use specified TCP destination port when connecting as direct client\n"
         "    -R <alias> The remote party's alias name (in local contact DB)\n",
         program, velk_default_stun_host().c_str());
}

// check_transport may be empty; when set, it returns 0 for a transport it accepts.
velk::Result<velk_options, int> velk_parse_options(int argc, char** argv,
                                                   const velk_transport_check& check_transport) {
  velk_options o;
  // Without arguments the defaults are returned as they are, and getopt's state is not touched.
  if (argc <= 1) {
    printf("Using default parameters. Start with -h for options.\n");
    return o;
  }
  // getopt keeps its position in globals, so a second parse in the same process would otherwise go
  // on where the first one ended.
  optind = 0;  // full re-initialisation of getopt's state
  int c;
  while ((c = getopt(argc, argv, kVelkOptionString)) != -1) {
    switch (c) {
      case 'b':
        printf("Nearby broadcast disabled\n");
        o.broadcast = false;
        break;
      case 'l':
        printf("Nearby listen disabled\n");
        o.nearby_listen = false;
        break;
      case 's':
        o.accept_incoming = true;
        break;
      // Writes the same field as -s: "-o -s" accepts connections, "-s -o" does not.
      case 'o':
        o.accept_incoming = false;
        break;
      case 'p':
        o.listen_port = parse_port(optarg);
        // Worked out anew for each -p, so "-p 0 -p 9000" ends with a fixed port and the flag false
        // again.
        o.listen_any_port = o.listen_port == 0;
        break;
      case 'P':
        o.listen_or_free = true;
        break;
      case 'r':
        o.relay_client = true;
        break;
      // Also undoes an earlier -r; an -r that comes later sets relay_client again.
      case 'n':
        o.relay_client = false;
        o.ice = false;
        o.no_outside_services = true;
        break;
      case 'g':
        printf("API bound to 0.0.0.0!\n");
        o.bind_all = true;
        break;
      case 'Q':
        o.approve_all = true;
        break;
      case 'i':
        o.claim = true;
        break;
      // -a and -t both switch the app server on, and the last of them decides legacy_app_mode. The
      // port and the transports gathered so far stay stored either way.
      case 'a':
        o.legacy_app_port = parse_port(optarg);
        o.app_server = true;
        o.legacy_app_mode = true;
        break;
      case 't':
        // Checked before it is stored, so one refused transport fails the whole parse. Accepted
        // ones are appended, which keeps repeated -t options in command-line order.
        if (check_transport && check_transport(optarg) != 0) return velk::err(1);
        o.transports.emplace_back(optarg);
        o.app_server = true;
        o.legacy_app_mode = false;
        break;
      case 'd':
        o.dht = true;
        o.dht_port = parse_port(optarg);
        break;
      case 'B':
        if (!split_host_port(optarg, &o.dht_bootstrap_host, &o.dht_bootstrap_port)) {
          printf("Invalid bootstrap format, expected host:port\n");
          return velk::err(1);
        }
        break;
      case 'S':
        o.stun_server = true;
        o.stun_server_port = parse_port(optarg);
        break;
      case 'T':
        if (!split_host_port(optarg, &o.ice_stun_host, &o.ice_stun_port)) {
          printf("Invalid -T format, expected host:port\n");
          return velk::err(1);
        }
        break;
      case 'c': {
        in_addr address{};
        // inet_pton takes dotted IPv4 only, so a host name is refused here. The binary address
        // serves just as the check; what is kept is the text.
        if (inet_pton(AF_INET, optarg, &address) != 1) {
          printf("Invalid IP address format\n");
          return velk::err(1);
        }
        o.direct_address = optarg;
        break;
      }
      case 'C':
        o.direct_port = parse_port(optarg);
        break;
      case 'R':
        o.direct_alias = optarg;
        break;
      // Help returns the same error 1 as a bad option, so the caller cannot tell them apart by the
      // result.
      default:  // -h, an unknown option or a missing argument
        velk_print_usage(argv[0]);
        return velk::err(1);
    }
  }
  return o;
}
