#include "tmex/tmex.h"
