#!/usr/bin/python3
"""Scrapes a metrics URL as Prometheus would and prints what its parser made of it, for the daemon's tests.

Each family as "TYPE <family> <type>", then each sample as "<sample>{<label>=<value>,...} <value>", labels sorted.
With --status, prints only the HTTP status of a GET (404 and the like included). Exits 1 when the page cannot be
fetched or parsed."""
import sys
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    args = sys.argv[1:]
    status_only = args[:1] == ["--status"]
    url = args[-1]
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            status = response.status
            text = response.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        status, text = error.code, ""
    if status_only:
        print(status)
        return 0
    if status != 200:
        print("status", status)
        return 1
    for family in text_string_to_metric_families(text):
        print("TYPE", family.name, family.type)
        for sample in family.samples:
            labels = ",".join("%s=%s" % (k, v) for k, v in sorted(sample.labels.items()))
            print("%s{%s} %d" % (sample.name, labels, sample.value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
