#!/bin/sh
# Writes the seed corpora for the fuzz targets into DIR/<target>/.
set -eu
dir=${1:?usage: make_corpus.sh DIR}
seed() { mkdir -p "$dir/$1" && printf '%b' "$2" > "$dir/$1/$3"; }

seed size_reply_fuzz '0_1048576_65536' plain
seed size_reply_fuzz 'id_100_10_extra\\n' extra
seed size_reply_fuzz 'x_ +00100\\t_-10\\r\\n' spaced
seed size_reply_fuzz 'x_9223372036854775807_-9223372036854775808' limits
seed size_reply_fuzz 'x_9223372036854775808_1' over
seed size_reply_fuzz '\\xc3\\xa9_1_2' utf8
seed size_reply_fuzz 'x__' empty

seed segment_frame_fuzz '0_65536_media_with_underscores' plain
seed segment_frame_fuzz 'a_b_' header_only
seed segment_frame_fuzz 'x_' one_underscore
seed segment_frame_fuzz '_' marker
seed segment_frame_fuzz '9223372036854775807_00000000000000000001_m' label_limits
seed segment_frame_fuzz '007_x_m_' leading_zeros

seed uri_fuzz 'ws://127.0.0.1:8080/path?query=1' plain
seed uri_fuzz 'wss://media.example.com/' tls
seed uri_fuzz 'ws://[::1]:80/' ipv6
seed uri_fuzz 'wss://host:443' default_port
seed uri_fuzz 'ws://user:pw@h%41st:99999/p%20q#frag' odd
seed uri_fuzz 'http://example.com/' scheme
