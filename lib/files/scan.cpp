#include "files/scan.h"
