// Unit Psock: the socket component TPowersock (its transport seam and TNetAddress), its time-out timer
// TThreadTimer, the wait of every blocking operation TWait (and TimerGuard), the server component
// TNMGeneralServer, NthWord and NthPos, and the table of socket error texts.
#pragma once

#include "net/psock/GeneralServer.h"
#include "net/psock/Powersock.h"
#include "net/psock/ThreadTimer.h"
#include "net/psock/TimerGuard.h"
#include "net/psock/Wait.h"
