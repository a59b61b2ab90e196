#include "files/pidfile.h"
