#!/usr/bin/env bash
# Output jobs through HTTP: 1,000 adds of 300 KB to one job and its finish, the same as a zip job
# against `zip -5 -q` of the same files in the same run, and the server's memory while the job
# grows. FILES, SIZE_KB and RUNS change the shape; figures are medians over the runs.
source "$(dirname "$0")/lib.sh"
start_server
FILES=${FILES:-1000} SIZE_KB=${SIZE_KB:-300} RUNS=${RUNS:-3}

# Inputs like the page's outputs: half already-compressed bytes (images), half text.
mkdir -p "$WORK/in"
python3 - "$WORK/in" "$FILES" "$SIZE_KB" <<'EOF'
import os, random, sys
folder, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
rng = random.Random(1)
letters = 'abcdefghijklmnopqrstuvwxyz'
words = [''.join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(4000)]
for i in range(files):
    text = ' '.join(rng.choice(words) for _ in range(size // 8)).encode()[: size - size // 2]
    with open(os.path.join(folder, f'page-{i:04d}.png'), 'wb') as f:
        f.write(os.urandom(size // 2) + text)
EOF

idle=$(server_rss_kib)
python3 - "$BASE" "$TOKEN" "$SERVER_PID" "$WORK" "$RUNS" "$idle" <<'EOF'
import http.client, json, os, resource, socket, statistics, subprocess, sys, time, urllib.parse

base, token, pid, work, runs, idle = sys.argv[1:7]
runs, idle = int(runs), int(idle)
host, port = urllib.parse.urlparse(base).netloc.split(':')
inputs = sorted(os.listdir(os.path.join(work, 'in')))
conn = http.client.HTTPConnection(host, int(port))
conn.connect()
conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

def call(target, body=b''):
    headers = {'X-Token': token, 'Content-Type': 'application/octet-stream'}
    conn.request('POST', target, body=body, headers=headers)
    # The server writes a reply's header and body in two sends without TCP_NODELAY; a delayed ACK
    # here would hold the body back for 40 ms and measure that instead of the server.
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
    r = conn.getresponse()
    reply = json.loads(r.read())
    if r.status != 200:
        sys.exit(f'{target}: {reply}')
    return reply

def rss_kib(field='VmRSS'):
    with open(f'/proc/{pid}/status') as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ':'))

def server_cpu():
    """Seconds of CPU the server has used: the machine may be shared, so walls are noisy."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

def job(zip_it):
    """One job of every input; seconds for the adds and for the finish, RSS along the way."""
    jid = call('/api/job/start', json.dumps({'folder': 'bench', 'zip': zip_it}).encode())['job']
    rss = {}
    t0 = time.perf_counter()
    for i, name in enumerate(inputs, 1):
        with open(os.path.join(work, 'in', name), 'rb') as f:
            call(f'/api/job/add?job={jid}&name={urllib.parse.quote(name)}', f.read())
        if i in (100, len(inputs)):
            rss[i] = rss_kib()
    t1, c1 = time.perf_counter(), server_cpu()
    done = call(f'/api/job/finish?job={jid}')
    t2, c2 = time.perf_counter(), server_cpu()
    for p in done['files']:
        os.remove(p)
    if not zip_it:
        os.rmdir(done['dir'])
    return t1 - t0, t2 - t1, c2 - c1, rss

def zip_peer():
    out = os.path.join(work, 'peer.zip')
    if os.path.exists(out):
        os.remove(out)
    t0, r0 = time.perf_counter(), resource.getrusage(resource.RUSAGE_CHILDREN)
    paths = [os.path.join(work, 'in', n) for n in inputs]
    subprocess.run(['zip', '-5', '-q', '-j', out] + paths, check=True)
    t1, r1 = time.perf_counter(), resource.getrusage(resource.RUSAGE_CHILDREN)
    return t1 - t0, (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)

adds, finishes, zips, zip_cpu, peers, peer_cpu, rss = [], [], [], [], [], [], {}
for _ in range(runs):
    a, f, _, r = job(False)
    adds.append(a); finishes.append(f); rss = r
    a, z, c, _ = job(True)
    adds.append(a); zips.append(z); zip_cpu.append(c)
    w, c = zip_peer()
    peers.append(w); peer_cpu.append(c)

n, med = len(inputs), statistics.median
size_kb = os.path.getsize(os.path.join(work, 'in', inputs[0])) // 1024
print(f'jobs add {n} x {size_kb} KB: {n / med(adds):.0f} adds/s ({med(adds):.2f} s per job)')
print(f'jobs finish {n} files: {med(finishes):.3f} s')
print(f'jobs zip finish {n} files: verdok {med(zips):.2f} s, zip -5 -q {med(peers):.2f} s, '
      f'ratio {med(zips) / med(peers):.2f} (target at most 1.2); CPU verdok {med(zip_cpu):.2f} s, '
      f'zip {med(peer_cpu):.2f} s, ratio {med(zip_cpu) / med(peer_cpu):.2f}')
print(f'jobs server memory: peak {(rss_kib("VmHWM") - idle) / 1024:.1f} MiB above idle; '
      f'RSS after 100 adds {rss[100] / 1024:.1f} MiB, after {n} adds {rss[n] / 1024:.1f} MiB')
EOF
