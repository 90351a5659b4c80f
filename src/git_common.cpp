#include "git_common.h"
