// Power cuts in the middle of saves.
#include <gtest/gtest.h>
