// What the provisioning libraries use of the box: key storage (libsst or
// the unifykeys driver), the properties and files of the device report.
//
// build_values.h chooses a build; the check reads both rows of its table.
#define STB_PROVISION_UNIFYKEYS 1
#include "box_interface.h"
#include "build_values.h"

#include "check.h"

#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace stb::check {
namespace {

using provision::Build;
using provision::BuildValues;
using provision::kBuildValues;

// The enum value is the row number, so the rows of kBuildValues must stay in the order of Build.
const BuildValues& values_of(Build b) { return kBuildValues[static_cast<std::size_t>(b)]; }

// The storage names each build writes: the serial, the MAC, the burn flag.
struct KeyNames {
  // An array inside a struct, so that key_names can return it by value. The strings themselves are
  // not copied.
  const char* names[3];
};
// Only the serial's name depends on the build. The order counts in check_unifykeys, where the burn
// flag is tried right after the MAC.
KeyNames key_names(Build b) { return {{values_of(b).serial_storage, provision::kMacKey, provision::kBurnFlagKey}}; }

// The unifykeys driver's nodes, with the access the library opens them with.
constexpr char kUnifykeysDir[] = "/sys/class/unifykeys";
// An Allwinner kernel has it: the chip file of the sunxi report lives there.
constexpr char kSunxiInfoDir[] = "/sys/class/sunxi_info";
// `mode` is what access tests and `access` is what the report prints, so the two must be changed
// together.
constexpr struct {
  const char* path;
  int mode;  // for access(2)
  const char* access;
} kNodes[] = {
    {provision::kUnifykeysAttach, R_OK | W_OK, "read-write"},
    {provision::kUnifykeysName, R_OK | W_OK, "read-write"},
    {provision::kUnifykeysWrite, R_OK | W_OK, "read-write"},
    {provision::kUnifykeysRead, R_OK, "read-only"},
};
constexpr const char* kAttachNode = provision::kUnifykeysAttach;
constexpr const char* kNameNode = provision::kUnifykeysName;
constexpr const char* kReadNode = provision::kUnifykeysRead;
constexpr std::size_t kReadBack = provision::kUnifykeysReadBack;

// Reads up to `limit` bytes of box file `path`; false when it cannot be opened or read.
bool read_node(const char* path, std::size_t limit, std::string& out) {
  // On failure errno is left for the caller's message. A failed open leaves `out` untouched, while
  // a failed read may leave part of the content in it.
  unique_fd fd(box_open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[256];
  while (out.size() < limit) {
    // Never asks for more than is left of the limit: a limit of 600 on a long file is read as 256,
    // 256 and 88 bytes. A short read just goes round again until the limit or the end of the file.
    const std::size_t ask = limit - out.size() < sizeof buf ? limit - out.size() : sizeof buf;
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, ask); });
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the text in one write, without a newline or terminator, because a sysfs node takes each
// write as a complete value. Splitting it would store the last piece alone.
bool write_node(const char* path, const std::string& text) {
  unique_fd fd(box_open(path, O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  return retry_eintr([&] { return ::write(fd.get(), text.data(), text.size()); }) ==
         static_cast<ssize_t>(text.size());
}

// Removes one newline at most, the one that sysfs nodes usually put after their value: "mac\n"
// becomes "mac". Other trailing white space stays.
std::string chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Every check is listed: those that cannot run as skipped, with why.
void skip_unifykeys_keys(Report& report, const char* why) {
  report.add("storage.attach", Result::skipped, "%s", why);
  for (const char* key : key_names(Build::unifykeys).names) {
    char name[40];
    std::snprintf(name, sizeof name, "storage.select.%s", key);
    report.add(name, Result::skipped, "%s", why);
  }
}

void skip_sunxi_entries(Report& report, const char* why) {
  for (const char* key : key_names(Build::sunxi).names) {
    char name[40];
    std::snprintf(name, sizeof name, "storage.entry.%s", key);
    report.add(name, Result::skipped, "%s", why);
  }
}

void check_unifykeys(Report& report) {
  bool nodes_ok = true;
  std::string evidence;
  for (const auto& node : kNodes) {
    const BoxPath path(node.path);
    const char* base = std::strrchr(node.path, '/') + 1;
    if (!evidence.empty()) evidence += ", ";
    if (!path || ::access(path.c_str(), F_OK) != 0) {
      evidence += std::string(base) + " absent";
      nodes_ok = false;
    } else if (::access(path.c_str(), node.mode) != 0) {
      evidence += std::string(base) + " not " + node.access + " (" + std::strerror(errno) + ")";
      nodes_ok = false;
    } else {
      evidence += std::string(base) + " " + node.access;
    }
  }
  report.add("storage.nodes", nodes_ok ? Result::ok : Result::fail, "%s: %s%s", kUnifykeysDir, evidence.c_str(),
             nodes_ok ? "" : ": the library cannot store the serial, the MAC or the burn flag");
  if (!nodes_ok) {
    skip_unifykeys_keys(report, "a unifykeys node is missing or not accessible");
    return;
  }

  std::string attach;
  if (!read_node(kAttachNode, 10, attach)) {
    report.add("storage.attach", Result::fail, "reading attach failed: %s: init cannot attach the driver",
               std::strerror(errno));
  } else if (attach == "yes") {
    report.add("storage.attach", Result::ok, "attach reads \"yes\": the driver is there, init answers \"1\"");
  } else {
    report.add("storage.attach", Result::warn, "attach reads \"%s\", not exactly \"yes\": init writes nothing",
               chomp(attach).c_str());
  }

  // The selection is the driver's one state: put back what was selected.
  std::string before;
  const bool had_selection = read_node(kNameNode, 64, before) && !chomp(before).empty();
  for (const char* key : key_names(Build::unifykeys).names) {
    char name[40];
    std::snprintf(name, sizeof name, "storage.select.%s", key);
    const bool written = write_node(kNameNode, key);
    const int write_error = errno;
    std::string selected;
    if (!read_node(kNameNode, 64, selected)) {
      report.add(name, Result::fail, "reading the name node back failed: %s", std::strerror(errno));
      continue;
    }
    selected = chomp(selected);
    if (selected != key) {
      const bool burn_flag = std::strcmp(key, "deviceid") == 0;
      report.add(name, Result::fail,
                 "the driver does not select \"%s\" (%s; the name node reads \"%s\"): the library's write of it "
                 "lands in \"%s\"%s",
                 key, written ? "the name was taken" : std::strerror(write_error), selected.c_str(),
                 selected.c_str(), burn_flag && selected == "mac" ? ", which corrupts the MAC key" : "");
      continue;
    }
    std::string value;
    if (!read_node(kReadNode, kReadBack, value)) {
      report.add(name, Result::warn, "selected; reading its value failed: %s", std::strerror(errno));
    } else if (value.empty()) {
      report.add(name, Result::ok, "selected; no value stored yet");
    } else {
      report.add(name, Result::ok, "selected; value %s (%zu bytes)", masked(chomp(value)).c_str(),
                 chomp(value).size());
    }
  }
  if (had_selection) (void)write_node(kNameNode, chomp(before));
}

using ReadFn = int (*)(const char*, char*, int, int*);
using WriteFn = int (*)(const char*, const char*, int);

void check_sunxi(Report& report) {
#if defined(STB_CHECK_STATIC)
  // Where the box's loader finds libsst for the provisioning application.
  constexpr const char* kSstPlaces[] = {"/system/lib/libsst.so", "/vendor/lib/libsst.so"};
  // A static program cannot load it: say at least whether it is there.
  const char* found = nullptr;
  for (const char* place : kSstPlaces) {
    const BoxPath path(place);
    if (found == nullptr && path && ::access(path.c_str(), R_OK) == 0) found = place;
  }
  if (found == nullptr) {
    report.add("storage.libsst", Result::fail,
               "libsst.so is in neither /system/lib nor /vendor/lib: libprovision_sunxi does not load");
    skip_sunxi_entries(report, "no libsst");
    return;
  }
  report.add("storage.libsst", Result::skipped,
             "%s is there, but a statically linked program cannot load it: check its private_data_read and "
             "private_data_write with readelf on a PC (README, Bring-up)",
             found);
  skip_sunxi_entries(report, "a statically linked program cannot load libsst");
#else
  void* sst = ::dlopen("libsst.so", RTLD_NOW | RTLD_LOCAL);
  if (sst == nullptr) {
    report.add("storage.libsst", Result::fail, "libsst.so does not load (%s): libprovision_sunxi does not load",
               ::dlerror());
    skip_sunxi_entries(report, "libsst does not load");
    return;
  }
  const auto read = reinterpret_cast<ReadFn>(::dlsym(sst, "private_data_read"));
  const auto write = reinterpret_cast<WriteFn>(::dlsym(sst, "private_data_write"));
  Dl_info where{};
  const char* file = read != nullptr && ::dladdr(reinterpret_cast<void*>(read), &where) != 0 && where.dli_fname
                         ? where.dli_fname
                         : "libsst.so";
  if (read == nullptr || write == nullptr) {
    report.add("storage.libsst", Result::fail, "%s lacks %s: libprovision_sunxi does not load", file,
               read == nullptr ? "private_data_read" : "private_data_write");
    skip_sunxi_entries(report, "libsst lacks a function");
    ::dlclose(sst);
    return;
  }
  report.add("storage.libsst", Result::ok, "%s exposes private_data_read and private_data_write", file);
  for (const char* key : key_names(Build::sunxi).names) {
    char name[40];
    std::snprintf(name, sizeof name, "storage.entry.%s", key);
    char value[128] = {};
    int len = 0;
    if (read(key, value, sizeof value, &len) != 0) {
      report.add(name, Result::ok, "no entry yet");
    } else {
      const std::string v(value, strnlen(value, sizeof value));
      report.add(name, Result::ok, "value %s (%zu bytes)", masked(v).c_str(), v.size());
    }
  }
  ::dlclose(sst);
#endif
}

// A line of box file `path` that starts with `entry` and a separator.
bool file_entry(const char* path, const char* entry, std::string& value) {
  FILE* f = box_fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  const std::size_t n = std::strlen(entry);
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    // The character after the entry must be a separator, so that a longer name with the same start
    // is refused. For "Serial", the line "Serial : 02c0" passes and "SerialNumber: 1" does not.
    // Reading line[n] stays inside the string, because the n characters before it matched.
    if (std::strncmp(line, entry, n) != 0 || (line[n] != ' ' && line[n] != '\t' && line[n] != ':')) continue;
    const char* colon = std::strchr(line + n, ':');
    // A matching line without a colon has no value, so the search goes on to the next line.
    if (colon == nullptr) continue;
    value = chomp(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    // The first match ends the loop, even if its value is empty; the caller treats an empty value
    // as missing.
    found = true;
  }
  std::fclose(f);
  return found;
}

// The MAC file the report reads, the same for both builds.
void check_mac(Report& report) {
  std::string mac;
  const char* mac_file = provision::kMacFile;
  if (read_node(mac_file, 64, mac) && chomp(mac).size() == 17) {
    report.add("report.mac", Result::ok, "%s: %s", mac_file, chomp(mac).c_str());
  } else {
    report.add("report.mac", Result::fail, "%s does not give a 17-character MAC address: the report's mac is empty",
               mac_file);
  }
}

bool is_box_dir(const char* box_path) {
  const BoxPath dir(box_path);
  struct stat st{};
  return dir && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// No back end shows: say so, with what the kernel names the hardware (an
// Amlogic board whose unifykeys driver did not load looks like this), and
// list the checks that need a back end as skipped.
void no_back_end(Report& report) {
  std::string hardware;
  std::string named;
  if (file_entry("/proc/cpuinfo", "Hardware", hardware) && !hardware.empty()) {
    named = "; /proc/cpuinfo names the hardware \"" + hardware + "\"";
  }
  report.add("storage.build", Result::fail,
             "neither key storage found: no %s (an Amlogic board's unifykeys driver: not loaded?) and no %s (an "
             "Allwinner board)%s: the box cannot be provisioned; choose one with --storage sunxi|unifykeys",
             kUnifykeysDir, kSunxiInfoDir, named.c_str());
  const char* why = "no key storage found (--storage chooses one)";
  report.add("storage.nodes", Result::skipped, "%s", why);
  report.add("storage.libsst", Result::skipped, "%s", why);
  const BuildValues& sunxi = values_of(Build::sunxi);
  const BuildValues& aml = values_of(Build::unifykeys);
  report.add("report.chip", Result::skipped,
             "its file depends on the key storage: %s %s (sunxi) or %s %s (unifykeys)", sunxi.chip_file,
             sunxi.chip_entry, aml.chip_file, aml.chip_entry);
}

}  // namespace

void check_storage(const Options& options, Report& report) {
  Build build = Build::sunxi;
  const char* why = "chosen with --storage";
  if (options.storage == Storage::unifykeys) {
    build = Build::unifykeys;
  } else if (options.storage == Storage::automatic) {
    if (is_box_dir(kUnifykeysDir)) {
      build = Build::unifykeys;
      why = "/sys/class/unifykeys exists";
    } else if (is_box_dir(kSunxiInfoDir)) {
      why = "/sys/class/sunxi_info exists, no /sys/class/unifykeys";
    } else {
      no_back_end(report);
      check_mac(report);
      return;
    }
  }
  const bool aml = build == Build::unifykeys;
  report.add("storage.build", Result::ok, "%s (%s): libprovision_%s, chipset %s", aml ? "unifykeys" : "sunxi", why,
             aml ? "unifykeys" : "sunxi", values_of(build).chipset);
  if (aml) {
    check_unifykeys(report);
  } else {
    check_sunxi(report);
  }

  // The files of the device report besides its properties.
  const BuildValues& v = values_of(build);
  std::string chip;
  if (file_entry(v.chip_file, v.chip_entry, chip) && !chip.empty()) {
    report.add("report.chip", Result::ok, "%s: %s %s", v.chip_file, v.chip_entry, chip.c_str());
  } else {
    report.add("report.chip", Result::fail, "%s has no \"%s\" entry: the report's csid is empty", v.chip_file,
               v.chip_entry);
  }
  check_mac(report);
}

// A static glibc program cannot reach the box's property service; the
// shell's getprop can. Used on a box only (no STB_ROOT): a virtual box keeps
// its properties in its build.prop. The Android build asks the service.
static bool getprop(const char* property, char (&value)[kPropertyValueMax]) {
#if defined(STB_CHECK_STATIC) && !defined(STB_PLATFORM_ANDROID)
  // False means that this way does not apply and the caller must use property_get. An STB_ROOT
  // that is set but empty counts as not set.
  const char* root = std::getenv("STB_ROOT");
  if ((root != nullptr && *root != '\0') || ::access("/system/bin/getprop", X_OK) != 0) return false;
  const std::string command = std::string("/system/bin/getprop ") + property;  // fixed names, no quoting needed
  FILE* p = ::popen(command.c_str(), "re");
  if (p == nullptr) return false;
  const bool got = std::fgets(value, sizeof value, p) != nullptr;
  ::pclose(p);
  // An unset property makes getprop print an empty line, which becomes an empty string here.
  if (got) value[std::strcspn(value, "\n")] = '\0';
  // True once the command was started, even without output. `value` then keeps what the caller put
  // in it, so it must be passed in zeroed.
  return true;
#else
  (void)property;
  (void)value;
  return false;
#endif
}

void check_properties(Report& report) {
  // The properties the device report reads, in its field order.
  for (const provision::Field& field : provision::kFields) {
    // Fields from other sources have no property to ask for.
    if (field.source != provision::Source::property) continue;
    const char* property = field.property;
    char name[64];
    std::snprintf(name, sizeof name, "property.%s", property);
    char value[kPropertyValueMax] = {};
    // The result of property_get is not needed, because the zeroed buffer tells by itself whether
    // a value arrived.
    if (!getprop(property, value)) (void)property_get(property, value);
    if (value[0] != '\0') {
      report.add(name, Result::ok, "\"%s\"", value);
    } else {
      // Unset and set-but-empty look the same here and both fail, since the device report would
      // carry an empty field either way.
      report.add(name, Result::fail, "not set: the device report carries it empty");
    }
  }
}

}  // namespace stb::check
