// The fall-simulation world on the rigid-body engine.
#pragma once
