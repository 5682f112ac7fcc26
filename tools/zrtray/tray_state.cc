// SPDX-License-Identifier: GPL-3.0-or-later
#include "tray_state.h"

#include <charconv>
#include <cstddef>
#include <utility>

namespace zr::tray {
namespace {

// Trimmed from the ends of a line. Between fields the parser splits at the space alone, so a tab
// there stays part of a field.
constexpr std::string_view kBlanks = " \t\r";

// The result points into |text| and lives no longer than it. The npos check is needed because
// substr throws when it starts past the end.
std::string_view Trim(std::string_view text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

// A decimal number in [min, max], all of |text|.
template <typename T>
bool ParseNumber(std::string_view text, T min, T max, T* value) {
  T parsed{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // ec reports a missing digit or a value too large for T; the end check catches a tail, as in
  // "2x", where reading stops at the x.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  if (parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace

bool ParseStatusReply(std::string_view reply, ServerStatus* status) {
  reply = Trim(reply);
  constexpr std::string_view kRunning = "RUNNING ";
  constexpr std::string_view kUpdating = "updating=";
  if (!reply.starts_with(kRunning)) return false;
  reply.remove_prefix(kRunning.size());
  // Fields are gathered here and moved to *status once the line has proved complete, so an early
  // return changes nothing for the caller.
  ServerStatus parsed;
  bool have_pid = false, have_port = false, have_collections = false;
  for (;;) {
    size_t start = reply.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;  // the line ends before "updating="
    reply.remove_prefix(start);
    // Tested before the field is cut at a blank, so that "updating=My Docs" keeps both words.
    if (reply.starts_with(kUpdating)) {
      std::string_view name = reply.substr(kUpdating.size());
      if (name.empty() || !have_pid || !have_port || !have_collections) return false;
      parsed.updating = name == "-" ? std::string() : std::string(name);
      *status = std::move(parsed);
      return true;
    }
    // With no blank left, find gives npos and substr takes the rest.
    std::string_view field = reply.substr(0, reply.find(' '));
    reply.remove_prefix(field.size());
    size_t eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = field.substr(0, eq);
    std::string_view value = field.substr(eq + 1);
    bool ok = true;
    if (key == "pid") {
      // The limits are long to match parsed.pid, since all three must deduce the same T. A
      // repeated key fails before its value is read.
      ok = !have_pid && ParseNumber(value, 1L, 0x7fffffffL, &parsed.pid);
      have_pid = true;
    } else if (key == "port") {
      ok = !have_port && ParseNumber(value, 1, 65535, &parsed.port);
      have_port = true;
    } else if (key == "collections") {
      ok = !have_collections && ParseNumber(value, 0, 0x7fffffff, &parsed.collections);
      have_collections = true;
    }
    // An unknown key leaves ok true and is passed over.
    if (!ok) return false;
  }
}

std::string IconName(TrayIcon icon) { return "zrsrv" + std::to_string(static_cast<int>(icon)); }

std::string IconFileName(TrayIcon icon) { return IconName(icon) + ".png"; }

std::string_view FallbackIconName(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::kIdle:
      return "system-search";
    case TrayIcon::kUpdating:
      return "view-refresh";
    case TrayIcon::kError:
      return "dialog-error";
  }
  // Reached just for a value outside the enumerators.
  return "system-search";
}

TrayView ViewOf(const ServerStatus& status) {
  if (status.updating.empty()) return {TrayIcon::kIdle, std::string(kTrayTitle)};
  return {TrayIcon::kUpdating, std::string(kTrayTitle) + " — updating " + status.updating};
}

TrayView StatusTracker::OnPoll(std::optional<std::string_view> reply) {
  if (!reply) {
    // The count stops at the limit, so it cannot overflow and ServerGone stays true through
    // further misses.
    if (misses_ < kMissesToGiveUp) ++misses_;
    return {TrayIcon::kError, std::string(kTrayTitle) + " — the server does not answer"};
  }
  // Cleared before parsing, so an unreadable answer also breaks a run of misses.
  misses_ = 0;
  ServerStatus status;
  if (!ParseStatusReply(*reply, &status)) {
    return {TrayIcon::kError, std::string(kTrayTitle) + " — unexpected answer from the server"};
  }
  return ViewOf(status);
}

std::string LanguageCommand(std::string_view code) { return "LANGUAGE " + std::string(code); }

}  // namespace zr::tray
