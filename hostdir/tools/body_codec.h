// The bootstrap server's side of the response: a JSON host list sealed into
// the hexadecimal body the directory decodes, and back.
#pragma once

#include <cstdint>
#include <string>

#include <hostdir/qvcsvc.h>

namespace hostdir::tools {

// Encrypts `json` (zero-filled to whole 16-byte blocks) under the response
// key and returns its lower-case hexadecimal text. Empty when `json` is not
// a JSON document or the body would exceed the 18432 bytes a bootstrap
// client accepts; `error` then says why.
std::string encode_body(const std::string& json, std::string* error);

// Decodes a body (hexadecimal text, whitespace ignored) into the document
// text. Empty when it is not hexadecimal, not whole blocks, or does not
// decrypt to a JSON document under the response key; `error` then says why.
std::string decode_body(const std::string& body, std::string* error);

// What a box takes from a body: decoded as a box started by the TV
// application decodes it (the types qvcsvc_init serves), and merged into a
// scratch table as the box merges it into its own.
struct BoxTakes {
  uint32_t hosts[CSVC_TYPE_COUNT] = {};  // the table's hosts of each type
  uint32_t accepted = 0;                 // the box's count of accepted records
};

// Fills `out` from `body` (as encode_body gave it). Sets up the directory's
// served types in this process: for a tool, not for a process with a
// directory of its own. False when memory ran out.
bool box_takes(const std::string& body, BoxTakes* out);

// Why a box takes nothing from `json`, a document encode_body sealed: the
// document's fault as the box's decoding meets it.
std::string ignored_because(const std::string& json);

}  // namespace hostdir::tools
