#include "Websocket.h"
