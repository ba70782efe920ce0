"""The deflate floor of a file: the CPU time zlib's level 6 takes for its compressible 1 MiB blocks
(a level-1 sample of 4 KiB tells which they are), on one processor, and that time shared by the
processors a run may use.

    floor.py <file> [processors] [measured seconds]

With the measured wall time of an archive of the file it also prints that time as a multiple of
the floor."""

import sys
import time
import zlib

path = sys.argv[1]
cpus = int(sys.argv[2]) if len(sys.argv) > 2 else 1
text = rand = 0
cpu = 0.0
with open(path, "rb") as f:
    while True:
        block = f.read(1 << 20)
        if not block:
            break
        sample = block[:4096]
        c = zlib.compressobj(1, zlib.DEFLATED, -12, 7)
        if len(c.compress(sample) + c.flush()) >= 0.97 * len(sample):
            rand += len(block)
            continue
        text += len(block)
        start = time.process_time()
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        c.compress(block)
        c.flush()
        cpu += time.process_time() - start
floor = cpu / cpus
print(f"   floor: {text:,} compressible bytes, {rand:,} not; level 6 takes {cpu:.2f} s of CPU, "
      f"{floor:.2f} s on {cpus} processors")
if len(sys.argv) > 3:
    print(f"   archive {float(sys.argv[3]):.3f} s: {float(sys.argv[3]) / floor:.2f}x the floor")
