#!/usr/bin/python3
"""Restore (or check) a tree of code files on a dask.distributed cluster.

    dask_restore.py [--scheduler ADDRESS | --workers N] [--check] [--force]
                    [--keep-partial] [--batch-mib M] CODE_DIR [RESTORED_DIR]

Every FILE.lzw under CODE_DIR becomes FILE under RESTORED_DIR (the same
relative path; beside the code file when RESTORED_DIR is not given), with
the rules of `decomprima CODE_FILE RESTORED_FILE`; with --check each is
only checked, as `decomprima -t` does. Small files go to the cluster in
batches of about --batch-mib MiB of code files (a task per batch), large
ones a task each. A file that fails is reported with its name and the
exception's words; it never ends a worker, and the others go on. Dask's
progress bar shows the tasks as they end.

Without --scheduler a LocalCluster of N worker processes (default: one per
CPU) runs on this machine. With --scheduler tcp://HOST:8786 the tasks go
to a running cluster; every worker must then see CODE_DIR and RESTORED_DIR
under the same paths (a shared file system) and have the decomprima
package installed for its interpreter.

Each worker process runs one task at a time (--nthreads 1): the decoder's
state is process-wide, so more threads in one worker would only wait for
one another. Exit status: 0 when every file was restored, else the highest
of the tools' statuses among the failures (1 unreadable, 2 not written,
4 invalid, 5 overflow, 6 damaged).
"""
import argparse
import os
import sys
import time

import decomprima

SUFFIX = ".lzw"


def find_code_files(code_dir):
    """The code files under code_dir, in a stable order, with their sizes."""
    found = []
    for root, dirs, files in os.walk(code_dir):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SUFFIX) and len(name) > len(SUFFIX):
                path = os.path.join(root, name)
                found.append((path, os.path.getsize(path)))
    return found


def batches(files, batch_bytes, batch_files=500):
    """Groups (path, size) pairs: small files together up to batch_bytes or
    batch_files a batch, a large file alone."""
    batch, size = [], 0
    for path, length in files:
        if batch and (size + length > batch_bytes or len(batch) >= batch_files):
            yield batch
            batch, size = [], 0
        batch.append(path)
        size += length
    if batch:
        yield batch


def restore_batch(jobs, check, force, keep_partial):
    """Runs on a worker: restores (or checks) each (code, restored) pair.
    Returns one (code path, status, words, restored bytes) per file; a
    fault is caught and told, never raised."""
    results, made = [], set()
    for code, restored in jobs:
        try:
            if check:
                length = decomprima.test(code)
            else:
                directory = os.path.dirname(restored) or "."
                if directory not in made:
                    os.makedirs(directory, exist_ok=True)
                    made.add(directory)
                decomprima.restore(code, restored, force=force, keep_partial=keep_partial)
                length = os.path.getsize(restored)
            results.append((code, 0, "", length))
        except decomprima.Error as error:
            results.append((code, error.status, str(error), 0))
        except FileExistsError as error:
            results.append((code, 2, f"restored file exists: {error.filename}", 0))
        except OSError as error:
            status = 1 if os.fsdecode(error.filename or "") == code else 2
            results.append((code, status, f"{error.strerror}: {error.filename}", 0))
        except Exception as error:  # anything else is told, too
            results.append((code, 1, f"{type(error).__name__}: {error}", 0))
    return results


def restored_name(code, code_dir, restored_dir):
    relative = os.path.relpath(code, code_dir)[:-len(SUFFIX)]
    return os.path.join(restored_dir or code_dir, relative)


def restore_tree(client, code_dir, restored_dir=None, *, check=False, force=False,
                 keep_partial=False, batch_bytes=64 << 20, show_progress=True):
    """Restores the tree on the cluster behind client; returns the list of
    (code path, status, words, restored bytes) for every file."""
    from dask.distributed import progress

    files = find_code_files(code_dir)
    work = [[(code, restored_name(code, code_dir, restored_dir)) for code in batch]
            for batch in batches(files, batch_bytes)]
    futures = client.map(restore_batch, work, check=check, force=force,
                         keep_partial=keep_partial, pure=False)
    if show_progress:
        progress(futures)
    return [result for batch in client.gather(futures) for result in batch]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running scheduler")
    where.add_argument("--workers", type=int, default=os.cpu_count(),
                       help="worker processes of a local cluster")
    parser.add_argument("--check", action="store_true", help="check only, write nothing")
    parser.add_argument("--force", action="store_true", help="replace existing restored files")
    parser.add_argument("--keep-partial", action="store_true",
                        help="keep what a faulty file restored")
    parser.add_argument("--batch-mib", type=float, default=64,
                        help="code file MiB per task of small files")
    parser.add_argument("code_dir")
    parser.add_argument("restored_dir", nargs="?")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    start = time.perf_counter()
    try:
        results = restore_tree(client, args.code_dir, args.restored_dir, check=args.check,
                               force=args.force, keep_partial=args.keep_partial,
                               batch_bytes=int(args.batch_mib * (1 << 20)))
    finally:
        client.close()
        if not args.scheduler:
            cluster.close()
    seconds = time.perf_counter() - start
    failed = [r for r in results if r[1] != 0]
    restored = sum(r[3] for r in results)
    print(f"\n{len(results) - len(failed)} of {len(results)} files "
          f"{'checked' if args.check else 'restored'}, {restored / 1e6:.1f} MB "
          f"in {seconds:.1f} s ({len(results) / seconds:.0f} files/s, "
          f"{restored / 1e6 / seconds:.1f} MB/s)")
    for code, status, words, _ in failed:
        print(f"failed ({status}): {code}: {words}", file=sys.stderr)
    return max((r[1] for r in failed), default=0)


if __name__ == "__main__":
    sys.exit(main())
