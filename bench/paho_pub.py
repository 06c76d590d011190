#!/usr/bin/env python3
"""The Python peer of the publish load: a paho-mqtt loop that publishes each
line of its standard input, line feed included, to TOPIC at QoS 1.

    paho_pub.py PORT TOPIC < LINE
"""
import sys

import paho.mqtt.client as mqtt

# As many unacknowledged messages as the relay's broker link keeps.
WINDOW = 32
KEEPALIVE_S = 60


def main():
    port, topic = int(sys.argv[1]), sys.argv[2]
    client = mqtt.Client(client_id="bench-paho", clean_session=True)
    client.max_inflight_messages_set(WINDOW)
    client.connect("127.0.0.1", port, keepalive=KEEPALIVE_S)
    client.loop_start()
    for line in sys.stdin.buffer:
        client.publish(topic, line, qos=1)
    client.loop_stop()


if __name__ == "__main__":
    main()
