#include "ttyport.h"
