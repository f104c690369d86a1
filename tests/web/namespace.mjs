// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a test runs in a namespace of its own (unshare --mount, --net), so
// that what it binds over a machine's file or the routes it adds stay there.
import { readFileSync, readlinkSync } from 'node:fs';

// True when an ancestor of this process (ctest, or the shell that ran unshare)
// is in another namespace of `kind` ('mnt', 'net') than this one: then this
// one is the test's. False when none is, or one cannot be read.
export function belowAnotherNamespace(kind) {
  const own = readlinkSync(`/proc/self/ns/${kind}`);
  for (let pid = process.ppid; pid > 1;) {
    try {
      if (readlinkSync(`/proc/${pid}/ns/${kind}`) !== own) return true;
      pid = Number(readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
    } catch {
      return false;
    }
  }
  return false;
}
