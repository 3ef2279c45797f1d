// Ports that do nothing, for shells under test that need no tray, clipboard, dialog, disk figures,
// browser or exit, on a fixed loopback network.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/ports/clipboard.hpp"
#include "core/ports/disk.hpp"
#include "core/ports/network.hpp"
#include "core/ports/opener.hpp"
#include "core/ports/tray.hpp"

namespace quiet_ports {

namespace ports = holvane_core::ports;

class NoTray final : public ports::Tray {
 public:
  void install(std::span<const ports::TrayItem>, std::shared_ptr<const ports::TrayEvents>) override {}
  void relabel(std::span<const ports::TrayItem>) override {}
  void remove() override {}
};
class NoClipboard final : public ports::ClipboardWriter {
 public:
  void set_text(const std::string&) const override {}
  void clear_if(const std::string&) const override {}
  void shutdown() const override {}
};
class NoPicker final : public ports::FolderPicker {
 public:
  // Replies before pick returns, on the caller's thread, so a caller waiting for an answer gets
  // one, and the empty optional stands for no folder.
  void pick(const std::string&, const std::string&, ports::FolderReply reply) const override { reply(std::nullopt); }
};
class NoDisk final : public ports::DiskProbe {
 public:
  std::optional<ports::DiskSpace> space(const std::filesystem::path&) const override { return std::nullopt; }
};
class NoBrowser final : public ports::UrlOpener {
 public:
  // An empty expected counts as success, so callers take their normal path and not the error path.
  std::expected<void, std::string> open(const std::string&) const override { return {}; }
};
class NoExit final : public ports::AppExit {
 public:
  void exit() const override {}
};
class Loopback final : public ports::NetworkInfo {
 public:
  ports::NetworkState current() const override { return {.name = std::nullopt, .ipv4 = ports::Ipv4{127, 0, 0, 1}}; }
};

}  // namespace quiet_ports
