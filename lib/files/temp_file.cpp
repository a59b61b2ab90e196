#include "files/temp_file.h"
