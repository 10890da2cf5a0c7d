// Everything a user of the transport needs.
#pragma once

#include "vrpc/application.h"
#include "vrpc/closure.h"
#include "vrpc/errors.h"
#include "vrpc/rpc.h"
#include "vrpc/rpc_channel.h"
#include "vrpc/sync_event.h"
