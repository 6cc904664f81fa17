"""The messages of the pipeline benches, written compacted into a directory.

  messages.py SAMPLE OUT_DIR   writes OUT_DIR/small.json, fleet2.json, fleet8.json, fleet.json,
                               update.json, update-b.json and fleet-map.yml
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

# The whole train, for the full-store case: the 24 ring switches with 52 ports each and 20 edge
# switches with 24 ports each, every switch with its per-port counters and four status
# properties, and COCE_IVG (about 5,300 properties); an update of about 1 KB of the kind the
# publishers send (COCE_IVG's CPU load and two switches); and a translation map of 300 entries
# that names what such a train sends (fleet-map.yml, the "tcms_cip_zumi_map" section).
RING = ["COCE_IGES2M3", "COCE_IGES3M3", "COCE_IGES3M5", "COCE_IGES2M5", "COCE_IGES1M5",
        "COCE_IGES1H2", "COCE_IGES2H2", "COCE_IGES3H2", "COCE_IGES1M6", "COCE_IGES2M6",
        "COCE_IGES3M6", "COCE_IGES1M4", "COCE_IGES2M4", "COCE_IGES3M4", "COCE_IGES3M2",
        "COCE_IGES2M2", "COCE_IGES1M2", "COCE_IGES1H1", "COCE_IGES2H1", "COCE_IGES3H1",
        "COCE_IGES1M1", "COCE_IGES2M1", "COCE_IGES3M1", "COCE_IGES1M3"]
EDGE = [f"COCE_ICES{i}" for i in range(1, 21)]
TIME = "2026-12-15T08:30:00.000+01:00"
def prop(name, value):
    return {"propertyName": name, "propertyValue": str(value), "propertyIsAvailable": True,
            "timeOfMeasurement": TIME}
def switch(name, index, ports, kinds, ring):
    props = [prop("RingStatus", "1" if index in (7, 8) else "2")] if ring else []
    for port in range(1, ports + 1):
        props += [prop(f"{kind}.{port}", (port * 7 + index) % 13) for kind in kinds]
    props += [prop("SwitchName", name), prop("Temperature", 40 + index % 20),
              prop("PowerSupplyOk", "true"), prop("FirmwareVersion", f"7.4.1-r{index}")]
    return {"deviceIdentification": name, "deviceIsAvailable": True, "DeviceProperty": props}
ivg = {"deviceIdentification": "COCE_IVG", "deviceIsAvailable": True, "DeviceProperty": [
    prop("CPUPercentAverage5Min", 37), prop("SoftwareVersion", "3.2.0"),
    prop("FanFailure", "false")]}
header = {"rollingStockNumber": "2801", "timeOfGeneration": TIME}
write("fleet", {"VRK-Header": header, "Device":
    [switch(n, i, 52, ["PortRxDrops", "PortDrops", "PortCRCAlignment"], True)
     for i, n in enumerate(RING)] +
    [switch(n, i, 24, ["PortRxDrops", "PortTxDrops", "PortCRCAlignment"], False)
     for i, n in enumerate(EDGE)] + [ivg]})
def update_of(name, kinds, port, value):
    return {"deviceIdentification": name, "deviceIsAvailable": True, "DeviceProperty":
            [prop(f"{kind}.{port}", value) for kind in kinds] + [prop("Temperature", 40 + value)]}
# Two versions with other values, sent in turn, so that every message changes what it carries.
for name, value in (("update", 5), ("update-b", 6)):
    write(name, {"VRK-Header": header, "Device": [
        {"deviceIdentification": "COCE_IVG", "deviceIsAvailable": True,
         "DeviceProperty": [prop("CPUPercentAverage5Min", 140 + value)]},
        update_of("COCE_IGES2M5", ["PortRxDrops", "PortDrops", "PortCRCAlignment"], 3, value),
        update_of("COCE_ICES7", ["PortRxDrops", "PortTxDrops", "PortCRCAlignment"], 5, value)]})
lines = ["  tcms_cip_zumi_map:", "    devices:", "      COCE_IVG:"]
ivg_map = [("Ringstatus", "RingStatus", "unsigned8"), ("RingOpened.1", "RingOpened1", "char8*8"),
           ("RingOpened.2", "RingOpened2", "char8*8"), ("CPULoadAlarm", "CPULoadAlarm", "bool1"),
           ("CPULoadFault", "CPULoadFault", "bool1"), ("SoftwareVersion", "SwVersion", "char8*7"),
           ("FanFailure", "FanFailure", "bool1")]
lines += [f"        {p}: {{assembly_field: IVG_{f}, data_type: {t}}}" for p, f, t in ivg_map]
for name in RING + EDGE:
    short = name[len("COCE_"):]
    total = "PortDrops" if name in RING else "PortRxTxDrops"
    lines.append(f"      {name}:")
    for p, t in [(total, "unsigned8"), ("PortCRCAlignment", "unsigned8"), ("SwitchName", "char8*8"),
                 ("Temperature", "unsigned8"), ("PowerSupplyOk", "bool1"),
                 ("FirmwareVersion", "char8*7")]:
        lines.append(f"        {p}: {{assembly_field: {short}_{p}, data_type: {t}}}")
for i in range(1, 30):  # devices of other unit variants, never reported here
    lines += [f"      COCE_SPARE{i}:", f"        State: {{assembly_field: Spare{i}_State, data_type: bool1}}"]
open(f"{out}/fleet-map.yml", "w").write("\n".join(lines) + "\n")
