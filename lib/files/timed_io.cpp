#include "files/timed_io.h"
