"""The messages of the pipeline benches, written compacted into a directory.

  messages.py SAMPLE OUT_DIR   writes OUT_DIR/small.json, fleet2.json and fleet8.json
"""
import json, sys
sample, out = json.load(open(sys.argv[1])), sys.argv[2]
def write(name, message):
    json.dump(message, open(f"{out}/{name}.json", "w"), separators=(",", ":"))
def with_ports(n):
    message = json.loads(json.dumps(sample))
    for device in message["Device"]:
        props = device["DeviceProperty"]
        kept = [p for p in props if not p["propertyName"].startswith("Port")]
        ports = [p for p in props if p["propertyName"].startswith("Port")]
        if not ports:
            continue
        kinds = sorted({p["propertyName"].split(".")[0] for p in ports})
        template = ports[0]
        for port in range(1, n + 1):
            for kind in kinds:
                kept.append(dict(template, propertyName=f"{kind}.{port}", propertyValue=str(port)))
        device["DeviceProperty"] = kept
    return message
write("fleet2", with_ports(2))
write("fleet8", with_ports(8))
write("small", {"VRK-Header": sample.get("VRK-Header", {}), "Device": [
    {"deviceIdentification": "COCE_IVG", "deviceIsAvailable": True, "DeviceProperty": [
        {"propertyName": "CPUPercentAverage5Min", "propertyValue": "150",
         "propertyIsAvailable": True, "timeOfMeasurement": "2026-12-15T08:29:58Z"}]}]})
