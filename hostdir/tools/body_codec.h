// The bootstrap server's side of the response: a JSON host list sealed into
// the hexadecimal body the directory decodes, and back.
#pragma once

#include <cstdint>
#include <string>

#include <hostdir/qvcsvc.h>

#include "box_takes.h"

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

// Why a box takes nothing from `json`, a document encode_body sealed: the
// document's fault as the box's decoding meets it.
std::string ignored_because(const std::string& json);

}  // namespace hostdir::tools
