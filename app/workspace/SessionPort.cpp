// The port is an interface; its signal and meta-object are compiled here.
#include "app/workspace/SessionPort.h"
