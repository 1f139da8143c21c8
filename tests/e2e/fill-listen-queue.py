# Fills a Unix socket's listen queue (its listener must not be accepting):
# connects until the kernel refuses the next one, prints "full after <n>",
# and holds the connections until its standard input closes.
#   python3 fill-listen-queue.py <socket>
import resource
import socket
import sys

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(sys.argv[1])
    except BlockingIOError:
        s.close()
        break
    held.append(s)
print(f"full after {len(held)}", flush=True)
sys.stdin.read()
