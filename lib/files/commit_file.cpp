#include "files/commit_file.h"
