#include "velk/shell/page_origin.h"

namespace velk::shell {

namespace {

// The part after the origin, or npos-like failure when `uri` is elsewhere.
bool split_own(std::string_view uri, std::string_view& rest) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  rest = uri.substr(kOrigin.size());
  // "velk://app.evil" or "velk://app:80" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  std::string_view rest;
  return split_own(uri, rest);
}

bool is_own_index(std::string_view uri) {
  std::string_view rest;
  if (!split_own(uri, rest)) return false;
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return rest.empty() || rest == "/" || rest == "/index.html";
}

}  // namespace velk::shell
