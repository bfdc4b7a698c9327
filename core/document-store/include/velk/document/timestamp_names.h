// How the flat form of a document names its creation and update times.
#pragma once

#include <string>
#include <utility>

namespace velk::document {

struct TimestampName {
  enum class Kind { Default, Named, Omitted };
  Kind kind = Kind::Default;
  std::string name;  // Named only

  static TimestampName default_name() { return {Kind::Default, {}}; }
  static TimestampName named(std::string n) { return {Kind::Named, std::move(n)}; }
  static TimestampName omitted() { return {Kind::Omitted, {}}; }
  bool operator==(const TimestampName&) const = default;
};

struct TimestampNames {
  TimestampName created;
  TimestampName updated;
  bool operator==(const TimestampNames&) const = default;
};

}  // namespace velk::document
