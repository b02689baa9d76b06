#include "tmex/link/link.h"
