// The parts the MQTT bridge shares with the other bridges (bridges/shared),
// named here as its own.
#pragma once

#include "Backoff.h"
#include "EchoFilter.h"
#include "ExportQueue.h"
#include "ImportRegistry.h"
#include "Payload.h"
#include "PrefixRules.h"
#include "Refusal.h"
#include "WakePipe.h"

namespace vrel::MqttBridge {

using Bridges::appendPayload;
using Bridges::Backoff;
using Bridges::coveredBy;
using Bridges::coveredByAny;
using Bridges::decodePayload;
using Bridges::EchoFilter;
using Bridges::ExportQueue;
using Bridges::firstOverlap;
using Bridges::ImportRegistry;
using Bridges::normalisePrefixes;
using Bridges::Refusal;
using Bridges::WakePipe;

}  // namespace vrel::MqttBridge
