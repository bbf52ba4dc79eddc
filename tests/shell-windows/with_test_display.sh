#!/bin/sh
# Runs a window suite on the test display: QOR_TEST_DISPLAY (set by scripts/test-windows), else
# the caller's own DISPLAY.
display=${QOR_TEST_DISPLAY:-${DISPLAY:-}}
if [ -z "$display" ]; then
  echo "no X display for the window suite: run it through scripts/test-windows" >&2
  exit 1
fi
DISPLAY=$display exec "$@"
