// softskf-admin: makes and inspects software keys in a store.
#include <zvplat/settings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "softskf_fixture.h"
#include "store.h"

namespace {

// Usage text printed on any argument error.
const char kUsage[] =
    "usage: softskf-admin [--store DIR] COMMAND [OPTIONS]\n"
    "  create-device --name NAME --user-pin PIN --so-pin PIN [--label TEXT] [--serial TEXT]\n"
    "                [--dev-key TEXT] [--type 1|2] [--app NAME] [--retries N] [--sysfs-root DIR]\n"
    "      a device with one application (default name \"APP\"); the device-authentication\n"
    "      key is the text's bytes, zero-filled to 16 (default \"1234567812345678\")\n"
    "  create-container --device NAME --container NAME [--app NAME] [--cn TEXT]\n"
    "      an SM2 container with signing and exchange key pairs and self-signed\n"
    "      SM2/SM3 certificates\n"
    "  list                              the devices of the store\n"
    "  inspect --device NAME             one device in detail\n"
    "  plug|unplug --device NAME [--sysfs-root DIR]\n"
    "  delete-device --device NAME [--sysfs-root DIR]\n"
    "The store folder defaults to the setting store_dir (SOFTSKF_SETTINGS); the\n"
    "USB presence is written under --sysfs-root, default the platform setting\n"
    "sysfs_root unless that is /sys.\n";

// Exit status 2 means the command line was wrong.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Exit status 1 means the command was understood but the store operation failed, with err as the
// message.
int failed(const std::string& err) {
  std::fprintf(stderr, "softskf-admin: %s\n", err.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every "--name" option takes the next argument as its value, even when that argument also
    // starts with "--".
    if (a.rfind("--", 0) == 0) {
      // An option with no value after it is a usage error, not an empty value.
      if (i + 1 >= argc) return usage();
      opt[a.substr(2)] = argv[++i];
    } else if (command.empty()) {
      command = a;
    } else {
      // Only one command word is allowed; a second bare argument is a usage error.
      return usage();
    }
  }
  // get checks count before indexing, so a missing option returns the default without adding an
  // entry to opt.
  auto get = [&](const char* k, const std::string& def = "") { return opt.count(k) ? opt[k] : def; };
  std::string store = get("store", softskf::storeDir());
  std::string sysfs = get("sysfs-root", zvplat::platformSettings().get("sysfs_root"));
  // A platform default of /sys is dropped, so presence files are only written there when
  // --sysfs-root /sys is given explicitly. An empty sysfs skips every presence write below.
  if (!opt.count("sysfs-root") && sysfs == "/sys") sysfs.clear();
  std::string err;

  if (command == "create-device") {
    softskf::fixture::DeviceSpec d;
    d.name = get("name");
    d.label = get("label", d.name);
    d.serial = get("serial", d.name);
    d.devKey = get("dev-key", "1234567812345678");
    // strtoul yields 0 for text that is not a number, so "--type x" reaches createDevice as key
    // type 0.
    d.keyType = static_cast<uint32_t>(std::strtoul(get("type", "1").c_str(), nullptr, 10));
    d.app = get("app", "APP");
    d.userPin = get("user-pin");
    d.soPin = get("so-pin");
    // One --retries value sets both the user and the SO retry counts. The default is 6.
    d.userRetries = d.soRetries = static_cast<uint32_t>(std::strtoul(get("retries", "6").c_str(), nullptr, 10));
    // Name and both PINs are required. Label and serial default to the name, which is why they
    // were read above it.
    if (d.name.empty() || d.userPin.empty() || d.soPin.empty()) return usage();
    if (!softskf::fixture::createDevice(store, d, &err)) return failed(err);
    // Presence is written only after the device exists. If that write fails, the device stays in
    // the store and the exit status is 1.
    if (!sysfs.empty() && !softskf::fixture::writePresence(store, d.name, sysfs, &err)) return failed(err);
    std::printf("created device %s in %s\n", d.name.c_str(), store.c_str());
    return 0;
  }
  if (command == "create-container") {
    softskf::fixture::ContainerSpec c;
    c.device = get("device");
    c.app = get("app");
    c.container = get("container");
    c.commonName = get("cn", c.container);
    // An empty --app is passed on as is, unlike create-device, which defaults to "APP".
    if (c.device.empty() || c.container.empty()) return usage();
    if (!softskf::fixture::createSm2Container(store, c, &err)) return failed(err);
    std::printf("created container %s on %s\n", c.container.c_str(), c.device.c_str());
    return 0;
  }
  if (command == "list") {
    std::fputs(softskf::fixture::describeStore(store).c_str(), stdout);
    return 0;
  }
  if (command == "inspect") {
    std::string text = softskf::fixture::describeDevice(store, get("device"));
    // describeDevice returns empty text for an unknown device. An empty --device takes the same
    // path.
    if (text.empty()) return failed("no such device");
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  if (command == "plug" || command == "unplug") {
    if (get("device").empty()) return usage();
    if (!softskf::fixture::setPresent(store, get("device"), command == "plug", sysfs, &err)) return failed(err);
    return 0;
  }
  if (command == "delete-device") {
    if (get("device").empty()) return usage();
    // The unplug result is ignored, so a presence write failure does not stop the deletion.
    if (!sysfs.empty()) softskf::fixture::setPresent(store, get("device"), false, sysfs, &err);
    if (!softskf::fixture::deleteDevice(store, get("device"), &err)) return failed(err);
    return 0;
  }
  // An empty or unknown command ends here.
  return usage();
}
