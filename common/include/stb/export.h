// Marks a name that a deliverable exports; everything else stays hidden.
#pragma once

#define STB_EXPORT __attribute__((visibility("default")))
