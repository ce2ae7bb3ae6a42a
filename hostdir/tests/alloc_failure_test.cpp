// Allocation failure and descriptor exhaustion in the main calls.
#include <gtest/gtest.h>
