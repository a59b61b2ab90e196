#include "process/spawn.h"
