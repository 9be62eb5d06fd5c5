#!/bin/sh
# Builds everything with ThreadSanitizer in build-tsan/ and runs the test suite there; any race
# report fails a test. WSD_WERROR=ON turns compiler warnings into errors.
set -eu
exec "$(dirname "$0")/sanitize.sh" thread
