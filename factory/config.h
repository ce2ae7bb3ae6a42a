// The service's configuration file: "key = value" lines, '#' comments, and
// sections "[platform NAME]", "[serial NAME]", "[pool NAME]", "[model NAME]"
// ("[model *]" for every model without a section of its own). Every value is
// checked when the file is read; the envelope key is refused when anyone but
// the owner may read the file.
#pragma once

#include "request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace stb::factory {

struct SerialScheme {
  std::string name;
  std::string prefix;  // at most 20 letters, digits, '-', '_' or '.'
  int width = 6;       // decimal digits of the counter, 1 to 18
  uint64_t first = 1;  // the first counter value handed out
};

struct MacRange {
  uint64_t first = 0, last = 0;  // 48-bit addresses, inclusive
};

struct MacPool {
  std::string name;
  std::vector<MacRange> ranges;  // ascending, not overlapping (checked)
  uint64_t warn_below = 0;       // a warning once fewer addresses are left
  uint64_t size() const;
};

struct ModelRule {
  std::string model;  // "*" for every other model
  std::string serial, pool;
};

struct Config {
  std::string path;
  std::string listen = "0.0.0.0";
  uint16_t port = 8080;
  std::string metrics_listen;  // default: listen
  uint16_t metrics_port = 9108;
  bool metrics = true;         // false with "metrics = off"
  EnvelopeKey key{};
  std::string database;        // "sqlite:PATH" or "postgresql:CONNINFO"
  std::string instance;        // written with each request; default: the host name
  int workers = 4;
  int max_connections = 64;
  int request_timeout_s = 10;
  std::vector<ChipForm> platforms;
  std::vector<SerialScheme> serials;
  std::vector<MacPool> pools;
  std::vector<ModelRule> models;

  // The scheme and the pool of a model: its own section, else "[model *]";
  // null when neither names one.
  const ModelRule* rule_for(const std::string& model) const;
  const SerialScheme* serial(const std::string& name) const;
  const MacPool* pool(const std::string& name) const;
};

// Reads and checks the file. `need_key`: the service needs the envelope key;
// the operator tool reads only the database setting. On failure returns false
// with the cause, naming the line.
bool load_config(const char* path, bool need_key, Config* out, std::string* error);

// Parses 12 hexadecimal digits (either case).
bool parse_mac(const std::string& text, uint64_t* out);
// 12 lower-case hexadecimal digits.
std::string mac_text(uint64_t mac);

}  // namespace stb::factory
