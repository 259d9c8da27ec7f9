#pragma once
// The shared Aggregator (dispatch, the data set the aggregation cycle reads) and
// AggregatorSink, its SyncSink view for the in-process collector, live in dataset/dataset.h.
#include <velmard/aggregator/dataset/dataset.h>
