#!/bin/sh
# Prints who signed in for this request as one JSON object:
# {"user":"ann","role":"write"}, with "role":"watch" for a user who may only
# watch (paneld sets REMOTE_ROLE beside REMOTE_USER), or {"user":null} where
# the panel runs without --auth (paneld then sets no REMOTE_USER). A name may
# hold any character but a control character, a blank or ':'; quotes and
# backslashes are escaped.
# paneld passes (request path, server root[, body]); none of them is needed.

if [ -z "${REMOTE_USER:-}" ]; then
    printf '{"user":null}\n'
else
    role="write"
    [ "${REMOTE_ROLE:-}" = watch ] && role=watch
    printf '{"user":"%s","role":"%s"}\n' "$(printf '%s' "$REMOTE_USER" | sed 's/[\\"]/\\&/g')" "$role"
fi
exit 0
