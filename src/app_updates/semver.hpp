#pragma once
// Semantic versions (SemVer 2.0.0): one grammar and one order for every
// version the updater compares (the running program, offered releases,
// accepted releases, signed versions, the popup's versions).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app_updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // MAJOR.MINOR.PATCH[-pre][+build]
  std::string text() const;
  bool plain() const { return pre.empty() && build.empty(); }
  // Every part alike, build metadata included.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The full grammar: no leading zeros in numbers or numeric pre-release
// identifiers, numbers within 64 bits, no empty identifier.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata is ignored, so two versions that differ only in
// it order as equal ("not newer").
std::strong_ordering semver_order(const SemVer& a, const SemVer& b);

// True when `candidate` orders strictly after `current`.
bool is_newer_version(const SemVer& candidate, const SemVer& current);

// True when `next` orders before `accepted` (an equal version is no rollback).
bool is_version_rollback(const SemVer& next, const SemVer& accepted);

// 1 to 64 ASCII bytes that parse: the form of versions the update popup and
// its deferral file carry.
bool is_popup_version(std::string_view text);

}  // namespace velmora::app_updates
