#include "process/signals.h"
