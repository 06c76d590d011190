#include "Communicate.h"
