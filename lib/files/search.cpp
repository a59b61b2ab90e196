#include "files/search.h"
