/*
 * Checks which bytes, status and content type a request path gets, first on small tables and then
 * on the table built into the program. The fixture collects assets through add and add_damaged,
 * and table turns them into an AssetTable. Together the cases fix the fallback rules: an unknown
 * path gets the page shell, a path that tries to climb or to hide a separator gets 404, and a
 * table without a shell gives 500.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/shell/asset_server.h"

namespace velk::shell {
namespace {

// A small table compressed the way the build compresses dist.
class AssetFixture : public ::testing::Test {
 protected:
  void add(const char* key, const std::string& data) {
    // size goes in as the room available and comes back as the compressed length, hence the resize
    // below.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    auto& out = stored_.emplace_back(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &size, out.data());
    out.resize(size);
    keys_.emplace_back(key);
    sizes_.push_back(data.size());
  }
  // Stores four bytes that never went through the compressor, with an uncompressed size of 4 on
  // record, to stand for a damaged entry.
  void add_damaged(const char* key) {
    stored_.push_back({0xde, 0xad, 0xbe, 0xef});
    keys_.emplace_back(key);
    sizes_.push_back(4);
  }
  // The entries point into keys_ and stored_, so call this after the last add: a growing keys_
  // moves its strings, and pointers to short ones would dangle. Calling it again rebuilds the list
  // from the start.
  AssetTable table() {
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i].c_str(), stored_[i].data(), stored_[i].size(), sizes_[i]});
    }
    return AssetTable(entries_);
  }
  static std::string text(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

  // keys_, stored_ and sizes_ run in parallel: index i in each describes the same asset, so they
  // must grow and shrink together.
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> stored_;
  std::vector<std::size_t> sizes_;
  std::vector<AssetEntry> entries_;
};

const std::string kShell = "<!doctype html>\n<html><body><div id=root></div></body></html>";
// The explicit length keeps the NUL bytes; without it the string would end after the 8 bytes of
// the PNG signature.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(AssetFixture, ServesTableEntriesWithTheirContentTypes) {
  add("/index.html", kShell);
  add("/assets/index-a.js", "export const x = 1;");
  add("/assets/index-b.css", "body { color: red }");
  add("/icon.png", kPng);
  add("/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
  add("/assets/font.woff2", std::string("wOF2\0\1\0\0", 8));
  add("/assets/font.woff", std::string("wOFF\0\1\0\0", 8));
  add("/assets/reader.wasm", std::string("\0asm\1\0\0\0", 8));
  const AssetTable t = table();
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  // The query and fragment play no part in the lookup: /assets/index-a.js?v=1#top finds
  // /assets/index-a.js. Paths that match no asset expect status 200 with the shell, not 404, so a
  // route such as /people can be loaded directly.
  const Case cases[] = {
      {"/", "text/html", kShell},
      {"", "text/html", kShell},
      {"/people", "text/html", kShell},     // a route of the page, no asset
      {"/assets/", "text/html", kShell},    // neither assets.html nor assets/index.html
      {"/missing.json", "text/html", kShell},  // the shell's bytes sniff as HTML first
      {"/assets/index-a.js?v=1#top", "text/javascript", "export const x = 1;"},
      {"/assets/index-b.css", "text/css", "body { color: red }"},
      {"/icon.png", "image/png", kPng},     // sniffed: the extension table has no png
      {"/vite.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {"/assets/font.woff2", "application/font-woff", std::string("wOF2\0\1\0\0", 8)},
      {"/assets/font.woff", "application/font-woff", std::string("wOFF\0\1\0\0", 8)},
      {"/assets/reader.wasm", "application/wasm", std::string("\0asm\1\0\0\0", 8)},
  };
  for (const auto& c : cases) {
    const auto r = serve_asset(t, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(text(r), c.body) << c.path;
  }
}

TEST_F(AssetFixture, PathsThatTryToLeaveTheTableGet404) {
  add("/index.html", kShell);
  add("/assets/index-a.js", "export const x = 1;");
  const AssetTable t = table();
  // In escaped form %2e is a dot, %2F a slash and %5C a backslash. Some of these would name a
  // stored asset once decoded or resolved, such as /assets%2Findex-a.js and /assets/../index.html,
  // and must be refused all the same. %zz and %2 are incomplete or invalid escapes.
  const char* hostile[] = {
      "/../etc/passwd",        "/assets/../index.html", "/..",           "/./index.html",
      "/%2e%2e/etc/passwd",    "/assets/%2E%2E/x",      "/..%2Fetc/passwd", "/assets%2Findex-a.js",
      "/assets%2findex-a.js",  "/assets%5Cindex-a.js",  "/assets\\index-a.js", "//etc/passwd",
      "/%2Fetc/passwd",        "/index.html%00.js",     "/%zz",          "/%2",
      "/assets/./index-a.js",
  };
  for (const char* path : hostile) {
    const auto r = serve_asset(t, path);
    EXPECT_EQ(r.status, 404) << path;
    // The page shell must not appear here, though a well-formed unknown path would get it.
    EXPECT_TRUE(r.body.empty() || text(r) == "not found") << path;
  }
}

TEST_F(AssetFixture, DamagedStreamFallsBackAndMissingShellIs500) {
  add("/index.html", kShell);
  add_damaged("/broken.js");
  // An entry that fails to decompress is treated like an unknown path.
  EXPECT_EQ(text(serve_asset(table(), "/broken.js")), kShell);

  // All three lists are emptied together, as table() reads them by one index. The new table has no
  // /index.html, so the fallback has nothing to serve.
  keys_.clear();
  stored_.clear();
  sizes_.clear();
  add("/other.txt", "x");
  const auto r = serve_asset(table(), "/nothing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  // The message gives the path without its leading slash.
  EXPECT_EQ(text(r), "asset not found: nothing");
}

// Bytes that look like HTML win over the extension, so a.txt with a doctype is text/html, even
// after leading white space. Otherwise the extension decides: none at all gives text/html, an
// unknown one such as bin gives application/octet-stream.
TEST(ContentType, HtmlSniffingFollowsTheTagList) {
  auto type = [](const std::string& path, const std::string& bytes) {
    return content_type_for(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  EXPECT_EQ(type("a.txt", "  \n\t<!DOCTYPE html>"), "text/html");
  EXPECT_EQ(type("a.txt", "<p>hello"), "text/html");
  EXPECT_EQ(type("a.txt", "<pre>"), "text/plain");  // "<P" must be followed by ">" or a space
  EXPECT_EQ(type("a.txt", "<!-- x -->"), "text/html");
  EXPECT_EQ(type("a.js", "const a = 1"), "text/javascript");
  EXPECT_EQ(type("a.svg", "<!-- svg -->"), "image/svg+xml");  // svg is never sniffed
  EXPECT_EQ(type("noext", "plain words"), "text/html");
  EXPECT_EQ(type("data.bin", "xyz"), "application/octet-stream");
  EXPECT_EQ(type("favicon.ico", "zz"), "image/vnd.microsoft.icon");
}

// The table the program embeds: the web UI's build, or the placeholder page.
TEST(DashboardAssets, HoldThePageShellAndDecompress) {
  const AssetTable& t = dashboard_assets();
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(t.entries().empty());
  const auto shell = serve_asset(t, "/");
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.content_type, "text/html");
  for (const auto& e : t.entries()) {
    auto bytes = t.lookup(e.key);
    // ASSERT ends the test here, because the next line dereferences bytes.
    ASSERT_TRUE(bytes) << e.key;
    EXPECT_EQ(bytes->size(), e.size) << e.key;
  }
  std::printf("embedded assets: %zu entries, %zu bytes stored, %zu bytes uncompressed\n", t.entries().size(),
              t.stored_bytes(), t.uncompressed_bytes());
}

}  // namespace
}  // namespace velk::shell
