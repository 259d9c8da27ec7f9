#!/usr/bin/env python3
"""Prints one table from the Google Benchmark JSON files of a bench/run.sh run: every figure
next to its reference measured in the same run, with the ratio between them and, where the
project sets one, the limit the ratio must stay under.

    python3 bench/bench_table.py <directory with <bench>.json files>

A figure is the time per item (ns, from items_per_second, else per iteration) unless the row
names a counter; of repeated runs the fastest counts. Next to the ratio of the fastest runs
stands the ratio of the medians. Where both sides ran at least five repetitions (bench/run.sh
runs dispatch_bench's kinds interleaved among each other), the limit holds for the ratio of
medians, which a burst of load on a shared machine moves less than the fastest runs; else for
the ratio of the fastest. Rows whose benchmark did not run print "n/a"."""

import json
import os
import statistics
import sys

# (label, file, benchmark name, reference file, reference name, limit on figure/reference)
# A name ending in "|counter" reads that user counter instead of the time per item.
ROWS = [
    ("metric id hash, 16-byte name", "metric_id_bench", "BM_FromName/16", None, None, None),
    ("metric id hash, 64-byte name", "metric_id_bench", "BM_FromName/64", None, None, None),
    ("producer write, live consumer", "ring_buffer_bench", "BM_ProducerPushWithLiveConsumer",
     "ring_buffer_bench", "BM_ReferenceMemcpy24IntoQueueSlots", 3.0),
    ("queue drain, consumer alone", "ring_buffer_bench", "BM_ConsumerDrainFullQueue",
     "ring_buffer_bench", "BM_ReferenceSequentialReadOfQueueSlots", None),
    ("queue drain, live producer", "ring_buffer_bench", "BM_ConsumerPopWithLiveProducer",
     "ring_buffer_bench", "BM_ReferenceSequentialReadOfQueueSlots", None),
    ("queue drain, processing thread", "processor_bench", "BM_DrainNoOpCallback/manual_time",
     "ring_buffer_bench", "BM_ReferenceSequentialReadOfQueueSlots", None),
    ("registry resolution + lane store", "processor_bench", "BM_ProcessItemSameThread", None, None, None),
    ("drain + resolution into channel", "processor_bench", "BM_DrainProcessItemIntoChannel/manual_time",
     "ring_buffer_bench", "BM_ReferenceSequentialReadOfQueueSlots", None),
    ("channel hand-over, 4 -> 1", "processor_bench", "BM_ChannelFourProducersOneConsumer/real_time", None, None, None),
    ("datagram encode", "datagram_bench", "BM_EncodeFrames", "datagram_bench", "BM_ReferenceCopyOfDatagrams", None),
    ("datagram decode", "datagram_bench", "BM_DecodeFrames", "datagram_bench", "BM_ReferenceCopyOfDatagrams", None),
    ("datagram decode + dispatch", "udp_receiver_bench", "BM_DecodeAndDispatch", None, None, None),
    ("receive thread, binary frames (/datagram)", "udp_receive_group_bench",
     "BM_BinaryReceiverAgainstBareRecvmmsg/iterations:20/manual_time|receiver_per_datagram_ns",
     "udp_receive_group_bench", "BM_BinaryReceiverAgainstBareRecvmmsg/iterations:20/manual_time|bare_per_datagram_ns",
     2.0),
    ("receive thread, statsd text (/datagram)", "udp_receive_group_bench",
     "BM_StatsdReceiverAgainstBareRecvmmsg/iterations:20/manual_time|receiver_per_datagram_ns",
     "udp_receive_group_bench", "BM_StatsdReceiverAgainstBareRecvmmsg/iterations:20/manual_time|bare_per_datagram_ns",
     2.0),
    ("dispatch counter, 1 thread", "dispatch_bench", "BM_DispatchKnownCounter/real_time/threads:1", None, None, None),
    ("dispatch gauge, 1 thread", "dispatch_bench", "BM_DispatchKnownGauge/real_time/threads:1",
     "dispatch_bench", "BM_DispatchKnownCounter/real_time/threads:1", None),
    ("dispatch gauge add, 1 thread", "dispatch_bench", "BM_DispatchKnownGaugeAdd/real_time/threads:1",
     "dispatch_bench", "BM_DispatchKnownCounter/real_time/threads:1", None),
    ("dispatch timer, 1 thread", "dispatch_bench", "BM_DispatchKnownTimer/real_time/threads:1",
     "dispatch_bench", "BM_DispatchKnownCounter/real_time/threads:1", 1.5),
    ("dispatch timer, 4 threads", "dispatch_bench", "BM_DispatchKnownTimer/real_time/threads:4",
     "dispatch_bench", "BM_DispatchKnownCounter/real_time/threads:4", 1.5),
    ("HDR record, batch of one fold", "hdr_bench", "BM_RecordBatchOfOneRound",
     "hdr_bench", "BM_ReferenceIncrementPerValue", None),
    ("HDR record, one value at a time", "hdr_bench", "BM_RecordSpread",
     "hdr_bench", "BM_ReferenceIncrementPerValue", None),
    ("aggregate 10,000 timers (ms)", "aggregate_bench", "BM_Aggregate/counters0_gauges1_timers2_mixed3:2|ms",
     "aggregate_bench", "BM_Aggregate/counters0_gauges1_timers2_mixed3:0|ms", None),
    ("render Graphite, per metric", "backend_render_bench", "BM_RenderGraphite",
     "backend_render_bench", "BM_ReferenceCopyOfGraphiteText", None),
    ("render Prometheus, per metric", "backend_render_bench", "BM_RenderPrometheus",
     "backend_render_bench", "BM_ReferenceCopyOfGraphiteText", None),
    ("render Vector, per metric", "backend_render_bench", "BM_RenderVector",
     "backend_render_bench", "BM_ReferenceCopyOfGraphiteText", None),
    ("render CSV to files, per metric", "backend_render_bench", "BM_RenderCsvToFiles",
     "backend_render_bench", "BM_ReferenceCopyOfGraphiteText", None),
    ("memory/timer, 1k values 1us-1s (B)", "memory_bench",
     "BM_MemoryPerTimer/top_ms:1000/values:1000/log:0/iterations:1|rss_per_timer_B",
     "memory_bench", "BM_MemoryPerTimer/top_ms:1000/values:1000/log:0/iterations:1|dense_counts_per_timer_B", None),
    ("memory/timer, 1k log-spread to 1s (B)", "memory_bench",
     "BM_MemoryPerTimer/top_ms:1000/values:1000/log:1/iterations:1|rss_per_timer_B",
     "memory_bench", "BM_MemoryPerTimer/top_ms:1000/values:1000/log:1/iterations:1|dense_counts_per_timer_B", None),
    ("memory/timer, 1k log-spread to 10s (B)", "memory_bench",
     "BM_MemoryPerTimer/top_ms:10000/values:1000/log:1/iterations:1|rss_per_timer_B",
     "memory_bench", "BM_MemoryPerTimer/top_ms:10000/values:1000/log:1/iterations:1|dense_counts_per_timer_B", None),
    ("RSS, 100,000 counters (MiB)", "memory_bench", "BM_MemoryPerCounter/iterations:1|rss_total_MiB", None, None, None),
]


def load(directory):
    results = {}
    for name in os.listdir(directory):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name)) as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError:
                continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            results.setdefault((name[:-5], b.get("run_name", b["name"])), []).append(b)
    return results


def samples(results, file, name):
    """(values of every repetition, unit) of one row side, or None; lower is better."""
    name, _, counter = name.partition("|")
    runs = results.get((file, name))
    if not runs:
        return None
    if counter == "ms":
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
        return [b["real_time"] * scale[b.get("time_unit", "ns")] for b in runs], "ms"
    if counter:
        values = [b[counter] for b in runs if counter in b]
        return (values, counter.rsplit("_", 1)[-1]) if values else None
    rates = [b["items_per_second"] for b in runs if b.get("items_per_second")]
    if rates:
        return [1e9 / rate for rate in rates], "ns"
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}  # one item per iteration
    return [b["real_time"] * scale[b.get("time_unit", "ns")] for b in runs], "ns"


def figure(results, file, name):
    """(fastest value, median value, repetitions, unit) of one row side, or None."""
    found = samples(results, file, name)
    if found is None:
        return None
    values, unit = found
    return min(values), statistics.median(values), len(values), unit


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    results = load(sys.argv[1])
    header = "%-40s %12s %5s %12s %8s %8s %7s  %s" % (
        "figure", "value", "unit", "reference", "ratio", "median", "limit", "")
    print(header)
    print("-" * len(header))
    over = 0
    for label, file, name, ref_file, ref_name, limit in ROWS:
        value = figure(results, file, name)
        ref = figure(results, ref_file, ref_name) if ref_file else None
        if value is None:
            print("%-40s %12s" % (label, "n/a"))
            continue
        ratio = value[0] / ref[0] if ref and ref[0] else None
        median_ratio = value[1] / ref[1] if ref and ref[1] else None
        judged = median_ratio if ref and min(value[2], ref[2]) >= 5 else ratio
        verdict = ""
        if limit is not None and judged is not None:
            verdict = "ok" if judged <= limit else "OVER"
            over += verdict == "OVER"
        print("%-40s %12.3f %5s %12s %8s %8s %7s  %s" % (
            label, value[0], value[3], "%.3f" % ref[0] if ref else "-", "%.2f" % ratio if ratio else "-",
            "%.2f" % median_ratio if median_ratio else "-", "%.1f" % limit if limit else "-", verdict))
    if over:
        print("\n%d figure(s) over their limit" % over)
    return 0


if __name__ == "__main__":
    sys.exit(main())
