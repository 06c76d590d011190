#!/usr/bin/env bash
# The name under which the fleet page's hint and earlier instructions know
# the vendoring step: scripts/vendor.sh now puts every browser library of the
# panel (MQTT.js and xterm.js) into panel/htdocs/vendor/.
# Usage: scripts/vendor-mqtt.sh
exec "$(dirname "$0")/vendor.sh" "$@"
