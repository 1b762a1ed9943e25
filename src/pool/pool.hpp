// The process-wide work-stealing pool of the sweeps.
#pragma once
