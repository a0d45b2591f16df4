// Resource ids of the driver module. Shared by the resource script and the
// test that reads the built module back; plain #defines so the resource
// compiler's preprocessor takes them too.
#ifndef TARVO_RESOURCES_RESOURCE_H
#define TARVO_RESOURCES_RESOURCE_H

// The "Tag Format" dialog, which the module only carries for the host.
#define IDD_TAG_FORMAT 101

// Its controls. IDOK (1) and IDCANCEL (2) are the buttons; the labels and the
// group box have no id (-1).
#define IDC_KIND_COMM 1002
#define IDC_KIND_CBUS 1003
#define IDC_KIND_STATION 1004
#define IDC_KIND_SENSOR 1005
#define IDC_STATION_ADDRESS 1025
#define IDC_SENSOR_ADDRESS 1028

#endif
