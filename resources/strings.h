/* The program's texts, shared by the resource script and the builds that
   have no resources. German, code page 1252. */
#ifndef TARNIVO_RESOURCES_STRINGS_H
#define TARNIVO_RESOURCES_STRINGS_H

#define IDS_APP_TITLE 57344
#define IDS_APP_TITLE_TEXT "Tarnivo"

#define IDP_OLE_INIT_FAILED 100
#define IDP_OLE_INIT_FAILED_TEXT "OLE konnte nicht initialisiert werden."

#endif
