#!/usr/bin/env python3
"""Benchmark: the time from the program's start to a usable page, whole process.

    startup_bench.py PROGRAM [--pack ZIP --key BASE64] [--runs N]

Starts `PROGRAM --serve` on a data folder of its own, RUNS times (default 7,
after one warm-up), and times from the spawn to: the announced address, the
page, the first answers of `Models` and `Browse`, the first command that
starts a job (`Reindex`, refused while another job runs), and the saved
pack being active. With a pack, the pack is installed and made active
first, through the program's own bridge and scripted file dialog. Prints the
median of each figure and every run's figures. Pin it to a user's cores,
e.g. taskset -c 0,1.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "model_tools"))
from bridge_client import Program  # noqa: E402  (the program's bridge, as the checks drive it)

# The runner's answers while a job runs: to a new job, to a short change.
BUSY = ("another library job is running", "finish or cancel the current job first")


def install(program, data_dir, zip_path, key):
    p = Program(program, data_dir, [zip_path], key)
    try:
        started = time.monotonic()
        if p.call("ImportModel") is None:
            raise RuntimeError("the scripted dialog chose no file")
        jobs = p.wait_for_jobs()
        failed = [j for j in jobs if j["state"] != "completed"]
        if failed:
            raise RuntimeError(f"install: {failed[0]['detail']}")
        status = p.call("Models")
        print(f"installed through the bridge in {time.monotonic() - started:.1f} s; "
              f"active {status.get('active')} pack {status.get('pack', '')[:12]}", flush=True)
    finally:
        p.stop()


def active(status):
    """The active pack's ID ('' while none is active)."""
    return status.get("pack", "")


def one_start(program, data_dir, key, with_pack):
    p = Program(program, data_dir, [], key)
    figures = {"announced": p.announced - p.started}
    try:
        p.page()
        figures["page"] = p.since_start()
        p.call("Models")
        figures["Models"] = p.since_start()
        p.call("Browse", {})
        figures["Browse"] = p.since_start()
        # A command that starts a job: refused while another job runs.
        refusals = 0
        while True:
            result, error = p.ask("Reindex")
            if error not in BUSY:
                break
            refusals += 1
            time.sleep(0.02)
        if error:
            raise RuntimeError(f"Reindex: {error}")
        figures["job accepted"] = p.since_start()
        figures["refusals"] = refusals
        if with_pack:
            while not active(p.call("Models")):
                time.sleep(0.02)
            figures["pack active"] = p.since_start()
        p.wait_for_jobs()
        jobs = p.call("Jobs") or []
        # The start-up load: this start's first job.
        load = min((j for j in jobs if j["started"] >= p.wall_started_ms - 1000),
                   key=lambda j: j["started"], default=None)
        if load and load["kind"] == "model" and load.get("ended"):
            figures["load job"] = (load["ended"] - load["started"]) / 1e3
    finally:
        p.stop()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--pack")
    parser.add_argument("--key")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    if bool(args.pack) != bool(args.key):
        sys.exit("--pack ZIP and --key BASE64 go together")
    with tempfile.TemporaryDirectory(prefix="vellora-startup-") as work:
        data_dir = os.path.join(work, "data")
        if args.pack:
            install(args.program, data_dir, os.path.abspath(args.pack), args.key)
        runs = [one_start(args.program, data_dir, args.key, bool(args.pack))
                for _ in range(args.runs + 1)][1:]
    names = [n for n in runs[0] if n != "refusals"]
    print(f"{'from spawn to':<16} {'median':>9} {'min':>9} {'max':>9}")
    for name in names:
        values = [r[name] for r in runs if name in r]
        print(f"{name:<16} {statistics.median(values) * 1e3:7.0f} ms {min(values) * 1e3:6.0f} ms "
              f"{max(values) * 1e3:6.0f} ms")
    print("Reindex refused as busy %s times per start (median)" %
          statistics.median(r["refusals"] for r in runs))
    for i, r in enumerate(runs):
        print(f"run {i + 1}: " + ", ".join(
            f"{n} {r[n] * 1e3:.0f} ms" if n != "refusals" else f"{n} {r[n]}" for n in r))


if __name__ == "__main__":
    main()
