#!/bin/sh
# Stands in for ezohost under ezosoak: the lines of a run in which the gateway
# delivered an alarm of gate 0020001 (when the world has it) that never
# reached the gate, and a put that no telegram explains. Takes any arguments.
gates=""
while [ $# -gt 0 ]; do
  [ "$1" = "--gates" ] && gates="$2"
  shift
done
sensor=$(grep -E '^[0-9]{7}$' "$gates" | head -n 1)
station=$(grep -E '^[0-9]{3}$' "$gates" | head -n 1)
echo "0.000 status: 01 line up"
echo "gateway:      1.000 out telegram \"W${sensor}M0046\", block check right"
echo "gateway: TX 1001 W${sensor}M0046 delivered"
echo "gate ${station} <- 3 at 1"
echo "summary: 2.000 s; telegrams in 1"
echo "CPU time of the driver: 0.000 s in 2.000 s (0.000%)"
exit 0
