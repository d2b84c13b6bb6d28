// Android host bridge.
"use strict";
