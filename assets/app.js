// Keldmarch Mail: client script of the browser page (interim: no behaviour yet).
"use strict";
